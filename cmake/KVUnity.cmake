# The targets a joined (unity) build joins: those whose sources are known to compile that way
# with GCC and clang. A new target stays out until it has been built joined once; a source
# (path from the checkout's top) whose file-local names or overloads clash with another
# source of its target stays alone.
set(KV_UNITY_TARGETS
  kv_platform kv_sdk kv_sim)
# Known to compile joined with GCC (the normal, sanitizer and thread-checker builds of
# scripts/test) only so far.
set(KV_UNITY_TARGETS_GCC
  kv_app kv_client kv_media kv_platform_gui kv_sim_flutter kv_ui
  kv_test_support kv_test_support_gui kv_test_support_media
  test_app_bridge test_app_client test_app_device test_app_flutter test_app_transfer
  test_app_utilities test_app_webapi
  test_media_common test_media_music test_media_photo test_media_player test_media_video
  test_platform_core test_platform_flutter test_platform_gui test_platform_peer test_platform_tunnel
  test_sdk_account test_sdk_command test_sdk_core test_sdk_device test_sdk_engine test_sdk_files
  test_sdk_models test_sdk_reachability test_sdk_space test_sdk_transfer test_sim
  test_ui_resources test_ui_widgets)
set(KV_UNITY_SKIP_SOURCES
  app/transfer/KVNetWorkTransmitManager.cpp
  app/webapi/KVApiToolsAvatar.cpp
  app/webapi/KVApiToolsDeviceSwitch.cpp
  app/webapi/KVApiToolsLocalFiles.cpp
  app/webapi/KVApiToolsRelogin.cpp
  app/webapi/KVApiToolsTransfers.cpp
  app/webapi/KVWebJSInterfaceFiles.cpp
  media/music/KVMusicListBar.cpp
  media/music/XXMusicController.cpp
  media/photo/XXPhotoBtn.cpp
  platform/core/NetworkInterfaceSource.cpp
  platform/core/ReachabilitySource.cpp
  platform/core/Scheduler.cpp
  platform/core/SecretStore.cpp
  platform/gui/PulseAudioOutput.cpp
  platform/gui/RemoteInputTrust.cpp
  platform/gui/X11InputInjector.cpp
  platform/gui/XDisplayLoss.cpp
  platform/gui/XDisplayProbe.cpp
  platform/peer/KVPPCEngine.cpp
  platform/tunnel/KVTutkEngine.cpp
  sdk/account/KVCloudAccountLoginModel.cpp
  sdk/account/KVCloudAccountModel.cpp
  sdk/account/KVConnertRestApiHandle.cpp
  sdk/account/KVConnertRestApiHandleDevice.cpp
  sdk/account/KVLoginHandle.cpp
  sdk/account/KVLoginHandleAccount.cpp
  sdk/account/KVLoginHandleBinding.cpp
  sdk/account/KVLoginHandleService.cpp
  sdk/account/KVLoginHandleSignIn.cpp
  sdk/account/KVMsgHandle.cpp
  sdk/command/KVConnectCommandSendEngineAccount.cpp
  sdk/command/KVConnectCommandSendEngineDevice.cpp
  sdk/core/KVUSBTaskModel.cpp
  sdk/device/KVDeviceManagerConnect.cpp
  sdk/device/KVDeviceManagerRoute.cpp
  sdk/device/KVDeviceManagerRouting.cpp
  sdk/device/KVDeviceRestApiURL.cpp
  sdk/engine/KVConnectImplementationTransfer.cpp
  sdk/files/KVNormalDataManager.cpp
  sdk/files/KVNormalDataManagerTasks.cpp
  sdk/files/KVNormalDataRestApiHandleFiles.cpp
  sdk/files/KVNormalDataRestApiHandleParsers.cpp
  sdk/files/KVRecentDataManager.cpp
  sdk/files/KVTagsHandle.cpp
  sdk/space/KVEncryptSpaceHandle.cpp
  sdk/space/KVMyShareHandle.cpp
  sdk/space/KVPluginHandle.cpp
  sdk/space/KVRecycleHandle.cpp
  sdk/space/KVRecycleManager.cpp
  sdk/transfer/KVDataTranmitManagerForwards.cpp
  sdk/transfer/KVTransmitDataRestApiHandleDevice.cpp
  sdk/transfer/KVTransmitDataURL.cpp
  sim/box/SimBoxEncryptSpace.cpp
  sim/box/SimBoxFileRest.cpp
  sim/box/SimBoxRecent.cpp
  sim/box/SimBoxRecycle.cpp
  sim/box/SimBoxShares.cpp
  sim/box/SimBoxTasks.cpp
  sim/box/SimBoxUserFiles.cpp
  sim/cloud/SimCloud.cpp
  sim/cloud/SimCloudBinding.cpp
  sim/cloud/SimCloudFileTasks.cpp
  sim/cloud/SimCloudMessages.cpp
  sim/cloud/SimCloudPlugins.cpp
  sim/cloud/SimCloudServices.cpp
  sim/cloud/SimCloudShares.cpp
  sim/cloud/SimCloudSignIn.cpp
  sim/cloud/SimCloudThirdParty.cpp
  sim/cloud/SimUpdateServer.cpp
  sim/cloud/SimWeChat.cpp
  sim/transfer/SimBoxRoad.cpp
  sim/transfer/SimTransferModuleLocal.cpp
  sim/transfer/SimTransferModuleService.cpp
  tests/app/bridge/KVJSDataFunctionTest.cpp
  tests/app/bridge/KVJSListenerTest.cpp
  tests/app/client/ClientDisplayGoneAtStartTest.cpp
  tests/app/client/ClientFailureProcessTest.cpp
  tests/app/client/ClientLastWindowOnScreenTest.cpp
  tests/app/client/ClientPortsProcessTest.cpp
  tests/app/client/ClientUnwritableHomeProcessTest.cpp
  tests/app/device/KVDeviceCenterTest.cpp
  tests/app/utilities/KVFunctionToolsFoldersTest.cpp
  tests/app/webapi/KVApiToolsThumbnailsTest.cpp
  tests/app/webapi/KVApiToolsTransfersTest.cpp
  tests/media/music/XXMusicPlayerControlBarTest.cpp
  tests/media/music/XXMusicWindowTest.cpp
  tests/media/player/OverlayOverVideoTest.cpp
  tests/media/video/MovieWindowFullScreenOnScreenTest.cpp
  tests/media/video/XXListenMouseViewTest.cpp
  tests/platform/flutter/StandardCodecTest.cpp
  tests/platform/gui/X11InputInjectorTest.cpp
  tests/platform/gui/XDisplayLossTest.cpp
  tests/sdk/account/ThirdPartyBindingTest.cpp
  tests/sdk/command/CommandRowsTest.cpp
  tests/sdk/command/RecycleShareRecentCommandsTest.cpp
  tests/sdk/device/DeviceManagerCoreTest.cpp
  tests/sdk/device/DeviceManagerNetworkTest.cpp
  tests/sdk/device/DeviceManagerRefreshTest.cpp
  tests/sdk/device/DeviceManagerRouteTest.cpp
  tests/sdk/engine/FilesAdapterTest.cpp
  tests/sdk/engine/RecycleShareRecentAdapterTest.cpp
  tests/sdk/engine/TransferModuleTest.cpp
  tests/sdk/files/FileRestParsersTest.cpp
  tests/sdk/files/RecentFilesTest.cpp
  tests/sdk/space/RecycleManagerTest.cpp
  tests/sdk/transfer/TransferServiceRoadTest.cpp
  tests/sdk/transfer/TransmitDeviceRestTest.cpp
  tests/sim/SimBoxTransferDataTest.cpp
  tests/support/gui/StandInSessionManager.cpp
  ui/widgets/KVHoverTitleBtn.cpp)
